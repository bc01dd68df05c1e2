# The firmware image: freestanding C++20 for the Cortex-M3, linked with no
# library at all (the firmware brings its own memcpy, memset and friends).
file(GLOB FW_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.S)
set(FW_LDSCRIPT ${CMAKE_SOURCE_DIR}/src/stm32f103.ld)

set(FW_CPU_FLAGS -mcpu=cortex-m3 -mthumb -mfloat-abi=soft)
set(FW_CXX_FLAGS
    -Os -g -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-use-cxa-atexit -fno-builtin -ffunction-sections -fdata-sections
    -fno-common -Wall -Wextra -Wno-volatile)

# Hotkeys from a table file (make HOTKEYS=file), generated at build time.
if(OSD_HOTKEYS_FILE)
    if(NOT EXISTS ${OSD_HOTKEYS_FILE})
        message(FATAL_ERROR "HOTKEYS: no such table file: ${OSD_HOTKEYS_FILE}")
    endif()
    set(OSD_HOTKEYS_HEADER ${CMAKE_BINARY_DIR}/generated/hotkeys.h)
    add_custom_command(OUTPUT ${OSD_HOTKEYS_HEADER}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
        COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/hotkeys-gen ${OSD_HOTKEYS_FILE} ${OSD_HOTKEYS_HEADER}
        DEPENDS ${OSD_HOTKEYS_FILE} ${CMAKE_SOURCE_DIR}/scripts/hotkeys-gen
        COMMENT "Hotkey table from ${OSD_HOTKEYS_FILE}"
        VERBATIM)
    list(APPEND FW_SOURCES ${OSD_HOTKEYS_HEADER})
endif()

add_executable(osd.elf ${FW_SOURCES})
if(DEFINED OSD_HOTKEYS_HEADER)
    target_compile_definitions(osd.elf PRIVATE OSD_HOTKEYS_HEADER="${OSD_HOTKEYS_HEADER}")
endif()
target_include_directories(osd.elf PRIVATE ${CMAKE_SOURCE_DIR}/inc ${CMAKE_BINARY_DIR}/generated)
target_compile_options(osd.elf PRIVATE ${FW_CPU_FLAGS}
    $<$<COMPILE_LANGUAGE:CXX>:${FW_CXX_FLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:-x assembler-with-cpp>)
target_link_options(osd.elf PRIVATE ${FW_CPU_FLAGS} -nostdlib -nostartfiles -nodefaultlibs
    -T${FW_LDSCRIPT} -Wl,--gc-sections -Wl,-Map=${CMAKE_BINARY_DIR}/osd.map -Wl,--no-warn-rwx-segments)
set_target_properties(osd.elf PROPERTIES LINK_DEPENDS ${FW_LDSCRIPT}
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
set(CMAKE_CXX_LINK_EXECUTABLE "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET>")

add_custom_command(TARGET osd.elf POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary osd.elf osd.bin
    COMMAND ${CMAKE_OBJCOPY} -O ihex osd.elf osd.hex
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    BYPRODUCTS ${CMAKE_BINARY_DIR}/osd.bin ${CMAKE_BINARY_DIR}/osd.hex ${CMAKE_BINARY_DIR}/osd.map)
