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

# Which folders an install made, for taking them away again: the first install step notes the
# prefix and the folders below it (as deep as the install goes), the last one writes those that hold
# installed files and were not there before to install_folders.txt, beside install_manifest.txt
# (one a line, like the manifest).
# `rmdir` of them, deepest first, after removing the manifest's files leaves the prefix as it was.
# (Install scripts run without the project's policies: no IN_LIST.)
function(halvoro_note_install_folders when)
    if(when STREQUAL "before")
        install(CODE [[
            set(_halvoro_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
            file(GLOB _halvoro_folders_before LIST_DIRECTORIES true "${_halvoro_root}"
                "${_halvoro_root}/*" "${_halvoro_root}/*/*" "${_halvoro_root}/*/*/*"
                "${_halvoro_root}/*/*/*/*" "${_halvoro_root}/*/*/*/*/*")
        ]])
        return()
    endif()
    set(code [[
        set(_halvoro_made "")
        foreach(_halvoro_file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
            get_filename_component(_halvoro_dir "${_halvoro_file}" DIRECTORY)
            set(_halvoro_up TRUE)
            while(_halvoro_up)
                list(FIND _halvoro_folders_before "${_halvoro_dir}" _halvoro_at)
                string(FIND "${_halvoro_dir}/" "${_halvoro_root}/" _halvoro_below)
                if(_halvoro_at EQUAL -1 AND _halvoro_below EQUAL 0)
                    list(APPEND _halvoro_made "${_halvoro_dir}")
                    get_filename_component(_halvoro_dir "${_halvoro_dir}" DIRECTORY)
                else()
                    set(_halvoro_up FALSE)
                endif()
            endwhile()
        endforeach()
        # An install over an earlier one into the same prefix finds the earlier one's folders:
        # they stay on the list.
        set(_halvoro_list "@BUILD_DIR@/install_folders.txt")
        if(EXISTS "${_halvoro_list}")
            file(STRINGS "${_halvoro_list}" _halvoro_earlier)
            foreach(_halvoro_dir IN LISTS _halvoro_earlier)
                string(FIND "${_halvoro_dir}" "${_halvoro_root}/" _halvoro_below)
                if(_halvoro_below EQUAL 0)
                    list(APPEND _halvoro_made "${_halvoro_dir}")
                endif()
            endforeach()
        endif()
        list(REMOVE_DUPLICATES _halvoro_made)
        list(SORT _halvoro_made)
        set(_halvoro_text "")
        foreach(_halvoro_dir IN LISTS _halvoro_made)
            string(APPEND _halvoro_text "${_halvoro_dir}\n")
        endforeach()
        file(WRITE "${_halvoro_list}" "${_halvoro_text}")
    ]])
    string(REPLACE "@BUILD_DIR@" "${CMAKE_BINARY_DIR}" code "${code}")
    install(CODE "${code}")
endfunction()
