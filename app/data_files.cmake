# The application's data files (forms, images, branding, packaged firmware, meta.txt) are loaded
# by name at run time. Installed, they sit beside the program; in the build tree the program finds
# meta.txt in the build directory (it carries the project version) and the rest in the source tree.
set(KVST_APP_INSTALL_DIR "bin" CACHE STRING "Folder (under the install prefix) for kvst and its data files")

if(NOT DEFINED KVST_SOURCE_DATA_DIR)
  set(KVST_SOURCE_DATA_DIR "${PROJECT_SOURCE_DIR}")
endif()

configure_file("${PROJECT_SOURCE_DIR}/meta.txt.in" "${PROJECT_BINARY_DIR}/meta.txt" @ONLY)

target_compile_definitions(kvst_app_core PUBLIC
  KVST_SOURCE_DATA_DIR="${KVST_SOURCE_DATA_DIR}"
  KVST_BUILD_DATA_DIR="${PROJECT_BINARY_DIR}")

# firmware/ holds only what is packaged; a clone without packaged images has no such folder.
foreach(dir qt images branding firmware)
  if(IS_DIRECTORY "${PROJECT_SOURCE_DIR}/${dir}")
    install(DIRECTORY "${PROJECT_SOURCE_DIR}/${dir}" DESTINATION "${KVST_APP_INSTALL_DIR}")
  endif()
endforeach()
install(FILES "${PROJECT_BINARY_DIR}/meta.txt" DESTINATION "${KVST_APP_INSTALL_DIR}")
