# Compiler cache. With ccache installed (scripts/setup.sh installs it) every
# compilation goes through it, unless MW_CCACHE=OFF or a launcher of one's own
# is set. Paths under the source tree count relative to it and the working
# folder is not hashed, so another clone of the same sources in another folder
# (CI's fresh clone of each submission) reuses what this one compiled, as
# long as it builds file by file (MW_UNITY=OFF: a batch file names its
# sources by absolute path). The cache is ccache's own (~/.cache/ccache, or
# CCACHE_DIR).
option(MW_CCACHE "Compile through ccache when it is installed" ON)
if(MW_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(MW_CCACHE_PROGRAM ccache)
  if(MW_CCACHE_PROGRAM)
    find_program(MW_ENV env REQUIRED)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${MW_ENV} CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
        CCACHE_NOHASHDIR=1 ${MW_CCACHE_PROGRAM})
  endif()
endif()
