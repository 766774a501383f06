# SPDX-License-Identifier: LGPL-2.1-or-later
# Where and how the programs and libraries are installed.
include(GNUInstallDirs)

# The services are started by the bus or by systemd, never by name from a shell, so they stay out
# of bin/ (an installed `logger` would hide logger(1)).
set(HALVORO_SERVICE_INSTALL_DIR ${CMAKE_INSTALL_LIBEXECDIR}/halvoro)

set(HALVORO_LIBRARY_VERSION ${PROJECT_VERSION}.0)
set(HALVORO_LIBRARY_SOVERSION 0)

# Installed programs find the project's libraries relative to themselves, so that an install into
# any prefix runs as it is. A distribution package, which installs the libraries where the dynamic
# linker looks, turns this off.
option(HALVORO_INSTALL_RPATH "Give installed programs a relative run path to the libraries" ON)
set(HALVORO_LIBRARY_RPATH "")
if(HALVORO_INSTALL_RPATH AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(HALVORO_LIBRARY_RPATH "\$ORIGIN")
    file(RELATIVE_PATH libdir_from_bin /p/${CMAKE_INSTALL_BINDIR} /p/${CMAKE_INSTALL_LIBDIR})
    set(CMAKE_INSTALL_RPATH "\$ORIGIN/${libdir_from_bin}")
endif()

# install(TARGETS) of a service, into libexec/halvoro.
function(halvoro_install_service target)
    if(HALVORO_LIBRARY_RPATH)
        file(RELATIVE_PATH libdir_from_service /p/${HALVORO_SERVICE_INSTALL_DIR}
            /p/${CMAKE_INSTALL_LIBDIR})
        set_target_properties(${target} PROPERTIES INSTALL_RPATH "\$ORIGIN/${libdir_from_service}")
    endif()
    install(TARGETS ${target} DESTINATION ${HALVORO_SERVICE_INSTALL_DIR})
endfunction()

# A pkg-config file, written at install time so that it names the prefix actually installed to
# (also one given as `cmake --install <build> --prefix <dir>`).
function(halvoro_install_pkgconfig template)
    get_filename_component(name ${template} NAME_WLE)
    set(generated ${CMAKE_CURRENT_BINARY_DIR}/installed/${name})
    set(dirs)
    foreach(kind LIBDIR INCLUDEDIR)
        set(dir ${CMAKE_INSTALL_${kind}})
        if(NOT IS_ABSOLUTE "${dir}")
            set(dir "\\\${prefix}/${dir}")
        endif()
        string(APPEND dirs "set(HALVORO_${kind} \"${dir}\")\n")
    endforeach()
    install(CODE "
        set(PROJECT_VERSION \"${PROJECT_VERSION}\")
        set(HALVORO_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
        ${dirs}
        configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/${template}\" \"${generated}\" @ONLY)
    " COMPONENT Development)
    install(FILES ${generated} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)
endfunction()
