# The application's data files (forms, images, branding, packaged firmware, meta.txt) are loaded
# by name at run time (hlapi/data_folders.h says where they are looked for). Run from the build
# tree, the program finds meta.txt in the build directory (it carries the project version) and the
# rest in the source tree; dist/CMakeLists.txt installs them all under share/kvst.
if(NOT DEFINED KVST_SOURCE_DATA_DIR)
  set(KVST_SOURCE_DATA_DIR "${PROJECT_SOURCE_DIR}")
endif()

configure_file("${PROJECT_SOURCE_DIR}/meta.txt.in" "${PROJECT_BINARY_DIR}/meta.txt" @ONLY)

target_compile_definitions(kvst_app_core PUBLIC
  KVST_SOURCE_DATA_DIR="${KVST_SOURCE_DATA_DIR}"
  KVST_BUILD_DATA_DIR="${PROJECT_BINARY_DIR}")
