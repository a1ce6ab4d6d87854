# Runs in cpack after the files are staged: Debian packages may not ship files
# in /etc/opt, so the Chrome, Edge, Brave and Vivaldi links are made by the
# package's postinst (and removed by its postrm) instead.
file(REMOVE_RECURSE "${CPACK_TEMPORARY_DIRECTORY}/etc/opt")
