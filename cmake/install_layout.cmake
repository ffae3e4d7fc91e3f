# Where the installed files go, and the same layout in the build tree: the
# program finds its modules, page and demo data relative to its own folder,
# so a build tree and an installed tree both run with no options.
include(GNUInstallDirs)
if(CMAKE_INSTALL_BINDIR MATCHES "/")
    message(FATAL_ERROR "CMAKE_INSTALL_BINDIR must be one folder, as bin is")
endif()
# Private to the program (Debian keeps such libraries in /usr/lib/<package>).
set(ZIRK_INSTALL_LIBDIR lib/zirk-webapi)
set(ZIRK_INSTALL_MODULEDIR ${ZIRK_INSTALL_LIBDIR}/modules)
set(ZIRK_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/zirk-webapi)

# From the program's folder, as the program itself looks.
file(RELATIVE_PATH ZIRK_MODULES_FROM_PROGRAM /${CMAKE_INSTALL_BINDIR} /${ZIRK_INSTALL_MODULEDIR})
file(RELATIVE_PATH ZIRK_DATA_FROM_PROGRAM /${CMAKE_INSTALL_BINDIR} /${ZIRK_INSTALL_DATADIR})
file(RELATIVE_PATH ZIRK_LIBS_FROM_PROGRAM /${CMAKE_INSTALL_BINDIR} /${ZIRK_INSTALL_LIBDIR})
file(RELATIVE_PATH ZIRK_LIBS_FROM_MODULES /${ZIRK_INSTALL_MODULEDIR} /${ZIRK_INSTALL_LIBDIR})
string(REGEX REPLACE "/$" "" ZIRK_LIBS_FROM_MODULES "${ZIRK_LIBS_FROM_MODULES}")

# The program is built in host/, one folder down as bin/ is: the modules and
# the data sit beside it as they will once installed. The page and the demo
# scenario are links to the sources, so an edit shows without a build.
set(ZIRK_MODULE_DIR ${CMAKE_BINARY_DIR}/${ZIRK_INSTALL_MODULEDIR})
set(ZIRK_BUILD_DATADIR ${CMAKE_BINARY_DIR}/${ZIRK_INSTALL_DATADIR})
file(MAKE_DIRECTORY ${ZIRK_BUILD_DATADIR})
file(CREATE_LINK ${PROJECT_SOURCE_DIR}/web ${ZIRK_BUILD_DATADIR}/web SYMBOLIC)
file(CREATE_LINK ${PROJECT_SOURCE_DIR}/host/demo/demo_scenario.json
     ${ZIRK_BUILD_DATADIR}/demo_scenario.json SYMBOLIC)
