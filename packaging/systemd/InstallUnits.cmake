# Run at install time (install(CODE)): writes a template with the paths of the
# prefix being installed into, so that `cmake --install --prefix X` yields a
# unit that starts X/sbin/widevined. DESTDIR stays out of the file: it is only
# where the tree is staged.
#   widevined_install_template(TEMPLATE OUT_NAME DESTINATION)
# with WIDEVINED_INSTALL_WORK_DIR (a scratch folder in the build tree) and the
# relative-or-absolute dirs WIDEVINED_INSTALL_SBINDIR, WIDEVINED_INSTALL_LIBDIR,
# WIDEVINED_INSTALL_DATADIR set by the caller.

function(widevined_install_full_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

function(widevined_install_template template out_name destination)
  widevined_install_full_path(WIDEVINED_SBIN "${WIDEVINED_INSTALL_SBINDIR}")
  widevined_install_full_path(libdir "${WIDEVINED_INSTALL_LIBDIR}")
  set(WIDEVINED_DEVCDM_LIBDIR "${libdir}/widevined-devcdm")
  widevined_install_full_path(datadir "${WIDEVINED_INSTALL_DATADIR}")
  set(WIDEVINED_DROPIN_SOURCE "${datadir}/widevined-devcdm/${out_name}")
  widevined_install_full_path(dest "${destination}")
  configure_file("${template}" "${WIDEVINED_INSTALL_WORK_DIR}/${out_name}" @ONLY)
  # file(INSTALL) puts DESTDIR in front of the destination itself.
  file(INSTALL "${WIDEVINED_INSTALL_WORK_DIR}/${out_name}" DESTINATION "${dest}"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()
