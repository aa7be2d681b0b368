# Where an installed part looks for the others, decided once for every target.

# The systemd unit folders. systemd reads units under /usr/local as well, so a /usr/local install
# keeps its units inside its prefix; a /usr install (the package) takes the distribution's own
# folders, as systemd.pc names them (on Debian 12, /lib/systemd/system and /usr/lib/systemd/user).
set(qv_system_units "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
set(qv_user_units "${CMAKE_INSTALL_PREFIX}/lib/systemd/user")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  pkg_get_variable(qv_pc_system_units systemd systemdsystemunitdir)
  pkg_get_variable(qv_pc_user_units systemd systemduserunitdir)
  if(qv_pc_system_units)
    set(qv_system_units "${qv_pc_system_units}")
  endif()
  if(qv_pc_user_units)
    set(qv_user_units "${qv_pc_user_units}")
  endif()
endif()
set(QV_SYSTEMD_SYSTEM_UNIT_DIR "${qv_system_units}" CACHE PATH "where the system units go")
set(QV_SYSTEMD_USER_UNIT_DIR "${qv_user_units}" CACHE PATH "where the user units go")

# A program that links the shared libraries finds them beside its own folder ($ORIGIN), so an
# installed tree runs wherever it is unpacked (a DESTDIR, a relocated prefix). Where the library
# folder is one the dynamic linker searches anyway (/usr/lib/<triplet> for the package), the
# program carries no search path at all.
file(RELATIVE_PATH qv_libdir_from_bindir "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" qv_system_libdir)
if(qv_system_libdir EQUAL -1)
  set(QV_INSTALL_RPATH "$ORIGIN/${qv_libdir_from_bindir}")
else()
  set(QV_INSTALL_RPATH "")
endif()
