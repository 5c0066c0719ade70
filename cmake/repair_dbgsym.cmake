# Run by cpack once it has built the packages (CPACK_POST_BUILD_SCRIPTS). Mends the debug symbol
# package as CMake 3.25's CPack builds it: its md5sums name each file by its absolute path in the
# build folder instead of its path in the package, its .debug files are executable, and it has no
# copyright file or changelog. As in Debian's own -dbgsym packages, /usr/share/doc/<name>-dbgsym
# becomes a link to the documentation of the package it depends on.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "-dbgsym_[^/]*\\.ddeb$")
    continue()
  endif()
  set(root "${package}.contents")
  file(REMOVE_RECURSE "${root}")
  execute_process(COMMAND dpkg-deb -R "${package}" "${root}" COMMAND_ERROR_IS_FATAL ANY)

  file(STRINGS "${root}/DEBIAN/control" name REGEX "^Package: ")
  file(STRINGS "${root}/DEBIAN/control" depends REGEX "^Depends: ")
  string(REGEX REPLACE "^Package: " "" name "${name}")
  string(REGEX REPLACE "^Depends: ([^ (,]+).*" "\\1" main "${depends}")
  if(name STREQUAL "" OR main STREQUAL "" OR main STREQUAL depends)
    message(FATAL_ERROR "${package}: control names package '${name}' depending on '${depends}', "
                        "expected a -dbgsym package that depends on its program's package")
  endif()

  file(GLOB_RECURSE files RELATIVE "${root}" "${root}/usr/*")
  set(sums "")
  foreach(file IN LISTS files)
    file(CHMOD "${root}/${file}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(MD5 "${root}/${file}" sum)
    string(APPEND sums "${sum}  ${file}\n")
  endforeach()
  file(WRITE "${root}/DEBIAN/md5sums" "${sums}")
  file(MAKE_DIRECTORY "${root}/usr/share/doc")
  file(CREATE_LINK "${main}" "${root}/usr/share/doc/${name}" SYMBOLIC)

  execute_process(COMMAND dpkg-deb --root-owner-group -b "${root}" "${package}" OUTPUT_QUIET
                  COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${root}")
endforeach()
