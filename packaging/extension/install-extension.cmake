# Runs at install time (cmake --install, and cpack into its staging root),
# after the extension's folder is installed: makes the packed forms a browser
# installs by itself.
#  - Firefox ESR: an .xpi (the signed one given in ORVEX_XPI, or one zipped from
#    the folder), and a policies.json in Firefox's distribution folder that
#    force-installs it. Firefox installs no unsigned add-on while it checks
#    signatures, and turning the checks off turns them off for every add-on of
#    that Firefox: so an unsigned .xpi gets a policy only when the packager
#    asks for that (ORVEX_FIREFOX_UNSIGNED), and then the policy turns them off.
#  - Chromium, when a packing key is given (ORVEX_CRX_KEY, a PEM RSA key; the
#    environment wins over the cache): a .crx packed with that key by Chromium
#    itself, an external extension file that makes every profile install it,
#    and an update manifest an administrator's ExtensionInstallForcelist can
#    name. The key fixes the extension's id, so the installed folder's manifest
#    gets its public key and ORVEX_CHROMIUM_EXTENSION_ID (the id the host
#    manifests and orvex-register allow) becomes its id.
# Set by the caller: ORVEX_EXTENSION_SRC, ORVEX_DATADIR_FULL, ORVEX_BINDIR_FULL,
# ORVEX_GECKO_EXTENSION_ID, ORVEX_CHROMIUM_EXTENSION_ID, ORVEX_CRX_KEY, ORVEX_XPI,
# ORVEX_FIREFOX_UNSIGNED, ORVEX_PACK_CHROMIUM, ORVEX_SYSTEM_EXTENSION, ORVEX_CHROMIUM_EXTERNAL_DIR,
# ORVEX_FIREFOX_POLICY_DIR; orvex_make_directory() from install-common.cmake.

get_filename_component(here "${CMAKE_CURRENT_LIST_FILE}" DIRECTORY)
set(share "${ORVEX_DATADIR_FULL}/orvex-data-signed")
set(ext_dir "$ENV{DESTDIR}${share}/extension")
if(DEFINED ENV{ORVEX_CRX_KEY})
  set(ORVEX_CRX_KEY "$ENV{ORVEX_CRX_KEY}")
endif()
if(DEFINED ENV{ORVEX_XPI})
  set(ORVEX_XPI "$ENV{ORVEX_XPI}")
endif()
if(DEFINED ENV{ORVEX_FIREFOX_UNSIGNED})
  set(ORVEX_FIREFOX_UNSIGNED "$ENV{ORVEX_FIREFOX_UNSIGNED}")
endif()
# It lowers the browser's security: only a plain yes turns it on, and a value
# that is neither yes nor no stops the install rather than be guessed at.
string(TOUPPER "${ORVEX_FIREFOX_UNSIGNED}" unsigned)
if(unsigned MATCHES "^(ON|YES|TRUE|Y|1)$")
  set(ORVEX_FIREFOX_UNSIGNED ON)
elseif(unsigned MATCHES "^(OFF|NO|FALSE|N|0|)$")
  set(ORVEX_FIREFOX_UNSIGNED OFF)
else()
  message(FATAL_ERROR "ORVEX_FIREFOX_UNSIGNED=${ORVEX_FIREFOX_UNSIGNED} is neither ON nor OFF")
endif()
if(DEFINED ENV{ORVEX_CHROMIUM})
  set(ORVEX_PACK_CHROMIUM "$ENV{ORVEX_CHROMIUM}")
endif()

file(READ "${ext_dir}/manifest.json" manifest)
string(JSON version GET "${manifest}" version)

# Writes `text` to the installed file `file` (an absolute path as installed), 0644.
function(orvex_install_text file text)
  set(at "$ENV{DESTDIR}${file}")
  message(STATUS "Installing: ${at}")
  get_filename_component(at_dir "${at}" DIRECTORY)
  orvex_make_directory("${at_dir}")
  file(WRITE "${at}" "${text}")
  file(CHMOD "${at}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} "${at}" PARENT_SCOPE)
endfunction()

# Replaces each @NAME@ of a template with ${fill_NAME}. (cmake_install.cmake
# runs under CMake's oldest policies, where a quoted "@NAME@" would read a
# variable NAME: none is called so.)
function(orvex_fill template out)
  file(READ "${here}/${template}" text)
  foreach(name IN ITEMS CHROMIUM_EXTENSION_ID GECKO_EXTENSION_ID CRX_PATH XPI_PATH VERSION UNSIGNED_PREFERENCES)
    string(REPLACE "@${name}@" "${fill_${name}}" text "${text}")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

string(RANDOM LENGTH 12 tag)
if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(scratch "$ENV{TMPDIR}/orvex-extension-${tag}")
else()
  set(scratch "/tmp/orvex-extension-${tag}")
endif()
file(MAKE_DIRECTORY "${scratch}")

# The packing key: its public key goes into the manifest, its id is the extension's.
if(NOT ORVEX_CRX_KEY STREQUAL "")
  get_filename_component(ORVEX_CRX_KEY "${ORVEX_CRX_KEY}" ABSOLUTE)
  execute_process(COMMAND openssl pkey -in "${ORVEX_CRX_KEY}" -pubout -outform DER -out "${scratch}/public.der"
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    file(REMOVE_RECURSE "${scratch}")
    message(FATAL_ERROR "ORVEX_CRX_KEY=${ORVEX_CRX_KEY} is not a readable private key: ${err}")
  endif()
  execute_process(COMMAND openssl base64 -A -in "${scratch}/public.der" OUTPUT_VARIABLE public_key
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl base64 failed")
  endif()
  # Chromium's id: the first 128 bits of the key's SHA-256, each hex digit 0-f as a letter a-p.
  file(SHA256 "${scratch}/public.der" digest)
  string(SUBSTRING "${digest}" 0 32 digest)
  set(id "")
  foreach(i RANGE 31)
    string(SUBSTRING "${digest}" ${i} 1 c)
    string(FIND "0123456789abcdef" "${c}" n)
    string(SUBSTRING "abcdefghijklmnop" ${n} 1 c)
    string(APPEND id "${c}")
  endforeach()
  set(ORVEX_CHROMIUM_EXTENSION_ID "${id}")
  string(JSON manifest SET "${manifest}" key "\"${public_key}\"")
  file(WRITE "${ext_dir}/manifest.json" "${manifest}\n")
  message(STATUS "Chromium extension id from ${ORVEX_CRX_KEY}: ${id}")

  # orvex-register allows the same id unless told otherwise.
  set(register "$ENV{DESTDIR}${ORVEX_BINDIR_FULL}/orvex-register")
  file(READ "${register}" text)
  string(REGEX REPLACE "\nDEFAULT_EXTENSION_ID=[a-p]+\n" "\nDEFAULT_EXTENSION_ID=${id}\n" text "${text}")
  file(WRITE "${register}" "${text}")
endif()

set(fill_CHROMIUM_EXTENSION_ID "${ORVEX_CHROMIUM_EXTENSION_ID}")
set(fill_GECKO_EXTENSION_ID "${ORVEX_GECKO_EXTENSION_ID}")
set(fill_VERSION "${version}")

# Every file of the installed folder, in a fixed order, for the archives.
file(GLOB_RECURSE ext_files RELATIVE "${ext_dir}" "${ext_dir}/*")
list(SORT ext_files)

# Firefox: the .xpi and the policy that installs it.
set(fill_XPI_PATH "${share}/firefox/orvex-data-signed.xpi")
get_filename_component(xpi_dir "$ENV{DESTDIR}${fill_XPI_PATH}" DIRECTORY)
orvex_make_directory("${xpi_dir}")
if(NOT ORVEX_XPI STREQUAL "")
  # A signed .xpi must be this extension: its manifest names the id the host allows.
  file(MAKE_DIRECTORY "${scratch}/xpi")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${ORVEX_XPI}" manifest.json
                  WORKING_DIRECTORY "${scratch}/xpi" RESULT_VARIABLE rc ERROR_VARIABLE err)
  set(xpi_id "")
  if(rc EQUAL 0 AND EXISTS "${scratch}/xpi/manifest.json")
    file(READ "${scratch}/xpi/manifest.json" xpi_manifest)
    string(JSON xpi_id ERROR_VARIABLE json_err GET "${xpi_manifest}" browser_specific_settings gecko id)
  endif()
  if(NOT xpi_id STREQUAL ORVEX_GECKO_EXTENSION_ID)
    file(REMOVE_RECURSE "${scratch}")
    message(FATAL_ERROR "ORVEX_XPI=${ORVEX_XPI} is not the ${ORVEX_GECKO_EXTENSION_ID} extension ${err}")
  endif()
  message(STATUS "Installing: $ENV{DESTDIR}${fill_XPI_PATH} (from ${ORVEX_XPI})")
  file(COPY_FILE "${ORVEX_XPI}" "$ENV{DESTDIR}${fill_XPI_PATH}")
  set(fill_UNSIGNED_PREFERENCES "")
  set(firefox_policy ON)
  if(ORVEX_FIREFOX_UNSIGNED)
    message(STATUS "ORVEX_FIREFOX_UNSIGNED is ignored: ORVEX_XPI is signed, Firefox's signature checks stay on")
  endif()
else()
  message(STATUS "Installing: $ENV{DESTDIR}${fill_XPI_PATH}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "$ENV{DESTDIR}${fill_XPI_PATH}" --format=zip
                          --mtime=1980-01-02 ${ext_files}
                  WORKING_DIRECTORY "${ext_dir}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not zip ${ext_dir}")
  endif()
  if(ORVEX_FIREFOX_UNSIGNED)
    # ESR lets a policy turn the check off (for every add-on), and locked so
    # that a force-installed add-on is not disabled by a change in about:config.
    set(fill_UNSIGNED_PREFERENCES [=[,
    "Preferences": {
      "xpinstall.signatures.required": { "Value": false, "Status": "locked" }
    }]=])
    set(firefox_policy ON)
    message(STATUS "ORVEX_FIREFOX_UNSIGNED: Firefox's policy turns signature checks off for every add-on")
  else()
    # A force-installed unsigned add-on would only fail to install: no policy.
    set(firefox_policy OFF)
    message(STATUS "The .xpi is unsigned: no Firefox policy installs it "
                   "(ORVEX_XPI=<signed .xpi>, or ORVEX_FIREFOX_UNSIGNED=ON)")
  endif()
endif()
file(CHMOD "$ENV{DESTDIR}${fill_XPI_PATH}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "$ENV{DESTDIR}${fill_XPI_PATH}")
if(ORVEX_SYSTEM_EXTENSION AND firefox_policy)
  orvex_fill(firefox-policies.json.in text)
  orvex_install_text("${ORVEX_FIREFOX_POLICY_DIR}/policies.json" "${text}")
endif()

# Chromium: a .crx only with a packing key; Chromium packs it itself (CRX3).
if(NOT ORVEX_CRX_KEY STREQUAL "")
  set(pack_dir "${scratch}/orvex-data-signed")
  file(MAKE_DIRECTORY "${pack_dir}")
  foreach(f IN LISTS ext_files)
    get_filename_component(d "${pack_dir}/${f}" DIRECTORY)
    file(COPY "${ext_dir}/${f}" DESTINATION "${d}")
  endforeach()
  # Packing opens no page, so Chromium's sandbox guards nothing here; it would
  # not start as root with it.
  execute_process(COMMAND "${ORVEX_PACK_CHROMIUM}" --headless=new --no-sandbox "--user-data-dir=${scratch}/profile"
                          "--pack-extension=${pack_dir}" "--pack-extension-key=${ORVEX_CRX_KEY}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 120)
  if(NOT rc EQUAL 0 OR NOT EXISTS "${pack_dir}.crx")
    file(REMOVE_RECURSE "${scratch}")
    message(FATAL_ERROR "${ORVEX_PACK_CHROMIUM} did not pack the extension (${rc}): ${out}")
  endif()
  set(fill_CRX_PATH "${share}/chromium/orvex-data-signed.crx")
  message(STATUS "Installing: $ENV{DESTDIR}${fill_CRX_PATH}")
  get_filename_component(crx_dir "$ENV{DESTDIR}${fill_CRX_PATH}" DIRECTORY)
  orvex_make_directory("${crx_dir}")
  file(COPY_FILE "${pack_dir}.crx" "$ENV{DESTDIR}${fill_CRX_PATH}")
  file(CHMOD "$ENV{DESTDIR}${fill_CRX_PATH}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "$ENV{DESTDIR}${fill_CRX_PATH}")
  orvex_fill(chromium-updates.xml.in text)
  orvex_install_text("${share}/chromium/updates.xml" "${text}")
  if(ORVEX_SYSTEM_EXTENSION)
    orvex_fill(chromium-external.json.in text)
    orvex_install_text("${ORVEX_CHROMIUM_EXTERNAL_DIR}/${ORVEX_CHROMIUM_EXTENSION_ID}.json" "${text}")
  endif()
else()
  message(STATUS "No ORVEX_CRX_KEY: no .crx for Chromium; the extension installs only unpacked there")
endif()
file(REMOVE_RECURSE "${scratch}")
