# Shared by the install-time scripts: the installed folders' full paths, and
# a folder maker that does not depend on the installer's umask.
# Set by the caller: ORVEX_BINDIR, ORVEX_DATADIR.

foreach(v ORVEX_BINDIR ORVEX_DATADIR)
  if(IS_ABSOLUTE "${${v}}")
    set(${v}_FULL "${${v}}")
  else()
    set(${v}_FULL "${CMAKE_INSTALL_PREFIX}/${${v}}")
  endif()
endforeach()

# file(MAKE_DIRECTORY) and file(WRITE) leave the folders they make as open as
# the installer's umask; each one made here is 0755 instead.
function(orvex_make_directory dir)
  set(missing "")
  while(NOT EXISTS "${dir}" AND NOT IS_SYMLINK "${dir}")
    list(PREPEND missing "${dir}")
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
  foreach(d IN LISTS missing)
    file(MAKE_DIRECTORY "${d}")
    file(CHMOD "${d}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
         WORLD_READ WORLD_EXECUTE)
  endforeach()
endfunction()
