# cmake -DCLI_DIR=... -DPUBLIC_DIR=... -DPRIVATE_DIR=... -P CheckPublicIncludes.cmake
#
# Fails when a front-end file includes a header of the core that is not public: every quoted
# include must name a file of the front end itself (relative to the including file or to
# CLI_DIR), a public header under PUBLIC_DIR, or the generated tollvane/version.hpp; and no
# quoted include may resolve into PRIVATE_DIR by any path.
file(GLOB_RECURSE files ${CLI_DIR}/*.cpp ${CLI_DIR}/*.hpp)
get_filename_component(private_dir "${PRIVATE_DIR}" REALPATH)
set(failures "")
foreach(file IN LISTS files)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  get_filename_component(file_dir ${file} DIRECTORY)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
    set(found "")
    foreach(base ${file_dir} ${CLI_DIR} ${PUBLIC_DIR})
      if(EXISTS ${base}/${header} AND NOT found)
        get_filename_component(found "${base}/${header}" REALPATH)
      endif()
    endforeach()
    if(header STREQUAL "tollvane/version.hpp")
      continue()
    endif()
    string(FIND "${found}" "${private_dir}/" in_private)
    if(NOT found OR in_private EQUAL 0)
      list(APPEND failures "${file}: #include \"${header}\" is not a public header of the core")
    endif()
  endforeach()
endforeach()
if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
