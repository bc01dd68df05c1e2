# Host side: the board emulator, the unit tests of the firmware modules, the
# system tests that run the image in the emulator, and the fuzz targets.
enable_testing()
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
add_compile_options(-Wall -Wextra)

# The image the firmware build makes (the firmware preset's build directory):
# the system tests run it, osd-emu --version names it.
set(OSD_FIRMWARE_ELF ${CMAKE_SOURCE_DIR}/build/firmware/osd.elf CACHE FILEPATH "The firmware image the host programs run")
# The firmware's version for the emulator and the tests.
add_library(osd_version INTERFACE)
target_include_directories(osd_version INTERFACE ${CMAKE_BINARY_DIR}/generated)

# Firmware modules built for the host, against register blocks placed in RAM.
file(GLOB FW_HOST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
list(FILTER FW_HOST_SOURCES EXCLUDE REGEX "/(main|vectors)\\.cpp$")
add_library(fw_host STATIC ${FW_HOST_SOURCES})
target_include_directories(fw_host PUBLIC ${CMAKE_SOURCE_DIR}/inc)
target_link_libraries(fw_host PUBLIC osd_version)
target_compile_definitions(fw_host PUBLIC OSD_HOST=1)
target_compile_options(fw_host PRIVATE -Wno-volatile)

foreach(sub emu tests/unit tests/emu tests/tools tests/system tests/fuzz bench)
    if(EXISTS ${CMAKE_SOURCE_DIR}/${sub}/CMakeLists.txt)
        add_subdirectory(${sub})
    endif()
endforeach()
