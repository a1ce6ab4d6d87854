# Runs at install time (cmake --install, and cpack into its staging root):
# writes the host manifests with the host's installed path under
# <datadir>/orvex-data-signed/manifests/, and links them from the browsers'
# system-wide directories. A link, not a copy: removing the package removes
# the link with the manifest, so no browser is left pointing at a removed host.
# Set by the caller: ORVEX_SRC, ORVEX_BINDIR_FULL, ORVEX_DATADIR_FULL, ORVEX_HOST_NAME,
# ORVEX_CHROMIUM_EXTENSION_ID, ORVEX_GECKO_EXTENSION_ID, ORVEX_CHROMIUM_LINK_DIRS,
# ORVEX_FIREFOX_LINK_DIRS; orvex_make_directory() from install-common.cmake.

set(manifests "${ORVEX_DATADIR_FULL}/orvex-data-signed/manifests")

set(host "${ORVEX_BINDIR_FULL}/orvex-data-signed")

foreach(kind chromium firefox)
  file(READ "${ORVEX_SRC}/${kind}-host.json.in" text)
  string(REPLACE "@HOST_PATH@" "${host}" text "${text}")
  string(REPLACE "@CHROMIUM_EXTENSION_ID@" "${ORVEX_CHROMIUM_EXTENSION_ID}" text "${text}")
  string(REPLACE "@GECKO_EXTENSION_ID@" "${ORVEX_GECKO_EXTENSION_ID}" text "${text}")
  set(file "$ENV{DESTDIR}${manifests}/${kind}/${ORVEX_HOST_NAME}.json")
  message(STATUS "Installing: ${file}")
  get_filename_component(file_dir "${file}" DIRECTORY)
  orvex_make_directory("${file_dir}")
  file(WRITE "${file}" "${text}")
  file(CHMOD "${file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${file}")
endforeach()

# Links within one top-level directory are relative, across them absolute
# (as Debian's policy asks), so a staged tree stays correct wherever it lands.
function(orvex_link kind dir)
  set(target "${manifests}/${kind}/${ORVEX_HOST_NAME}.json")
  set(link "${dir}/${ORVEX_HOST_NAME}.json")
  string(REGEX MATCH "^/[^/]+" top_target "${target}")
  string(REGEX MATCH "^/[^/]+" top_link "${link}")
  if(top_target STREQUAL top_link)
    file(RELATIVE_PATH target "${dir}" "${target}")
  endif()
  orvex_make_directory("$ENV{DESTDIR}${dir}")
  file(REMOVE "$ENV{DESTDIR}${link}")
  message(STATUS "Installing: $ENV{DESTDIR}${link} -> ${target}")
  file(CREATE_LINK "${target}" "$ENV{DESTDIR}${link}" SYMBOLIC)
  set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} "$ENV{DESTDIR}${link}" PARENT_SCOPE)
endfunction()
foreach(dir ${ORVEX_CHROMIUM_LINK_DIRS})
  orvex_link(chromium "${dir}")
endforeach()
foreach(dir ${ORVEX_FIREFOX_LINK_DIRS})
  orvex_link(firefox "${dir}")
endforeach()
