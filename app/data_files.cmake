# The application's data files (forms, images, branding, packaged firmware, meta.txt) are loaded
# by name at run time (hlapi/data_folders.h says where they are looked for). Run from the build
# tree, the program finds meta.txt in the build directory (it carries the project version) and the
# rest in the source tree; dist/CMakeLists.txt installs them all under share/kvst.
configure_file("${PROJECT_SOURCE_DIR}/meta.txt.in" "${PROJECT_BINARY_DIR}/meta.txt" @ONLY)
