# Removes what `cmake --install` of this build put in place, by the list
# that the install wrote into the build directory (installed-files.txt), and
# nothing else: each file of the list that is still there, then the suite's
# own documentation directory once it is empty. A list that cpack's
# installs into its staging area never touch, unlike install_manifest.txt.
#
#   cmake -DLIST=BUILD/installed-files.txt -P cmake/uninstall.cmake
if(NOT EXISTS "${LIST}")
  message(FATAL_ERROR "${LIST}: no such file: nothing was installed from this build directory")
endif()
file(STRINGS "${LIST}" files)
set(directories "")
foreach(file IN LISTS files)
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    file(REMOVE "${file}")
    if(EXISTS "${file}" OR IS_SYMLINK "${file}")
      message(FATAL_ERROR "cannot remove ${file}")
    endif()
    message(STATUS "removed ${file}")
  endif()
  get_filename_component(directory "${file}" DIRECTORY)
  if(directory MATCHES "/doc/dosguard$")
    list(APPEND directories "${directory}")
  endif()
endforeach()
list(REMOVE_DUPLICATES directories)
foreach(directory IN LISTS directories)
  file(GLOB left "${directory}/*")
  if(IS_DIRECTORY "${directory}" AND NOT left)
    file(REMOVE_RECURSE "${directory}")
    message(STATUS "removed ${directory}/")
  endif()
endforeach()
file(REMOVE "${LIST}")
