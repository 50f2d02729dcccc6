# The program's version text is made here, once, from the project's version; the generated
# header tollvane/version.hpp carries it to the code (and is installed with the public headers).
set(TOLLVANE_BUILD_ID "3b7d1e09")
set(TOLLVANE_VERSION_TEXT "${PROJECT_VERSION} (${TOLLVANE_BUILD_ID})")
set(TOLLVANE_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/generated/include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.hpp.in ${TOLLVANE_GENERATED_INCLUDE_DIR}/tollvane/version.hpp @ONLY)
