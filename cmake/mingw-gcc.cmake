# Where Debian's MinGW-w64 GCC keeps libgcc and the libstdc++ headers
# (MINGW_GCC_DIR, MINGW_CXX_HEADERS), for the clang toolchain files: clang
# does not find them by itself. The win32 thread model's: the posix one
# would pull in libwinpthread.
find_program(MINGW_GXX NAMES ${MINGW_TRIPLE}-g++-win32 ${MINGW_TRIPLE}-g++ REQUIRED)
execute_process(COMMAND ${MINGW_GXX} -print-libgcc-file-name
                OUTPUT_VARIABLE mingw_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
get_filename_component(MINGW_GCC_DIR ${mingw_libgcc} DIRECTORY)
set(MINGW_CXX_HEADERS ${MINGW_GCC_DIR}/include/c++)
