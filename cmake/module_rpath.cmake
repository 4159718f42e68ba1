# oxel_module_rpath(TARGET DIR): an installed module (the Python extension,
# the gdk-pixbuf loader) finds liboxel where it was installed. Below the
# prefix that is through $ORIGIN, so that a moved prefix (or --prefix at
# install time) keeps working; in an absolute folder, through the full
# library folder. In the build tree CMake's build RPATH does it.
function(oxel_module_rpath target dir)
  if(IS_ABSOLUTE "${dir}")
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "${CMAKE_INSTALL_FULL_LIBDIR}")
  else()
    file(RELATIVE_PATH to_libdir "/prefix/${dir}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_libdir}")
  endif()
endfunction()
