# Where the real installation's parts come from, for the tests here and the benchmark in
# bench/app: Free Pascal's Debian source package, fetched once into a cache kept between
# runs and builds, Debian's host compiler, and the helper script.
set(KILN_TEST_CACHE_DIR /var/cache/kiln-tests CACHE PATH "Where tests keep what they fetch between runs")
set(KILN_FPC_LIBDIR /usr/lib/x86_64-linux-gnu/fpc/3.2.2 CACHE PATH "Debian's installation of the host compiler")
set(KILN_REAL_INSTALL_DEFINES
  KILN_EXECUTABLE="$<TARGET_FILE:kiln>"
  KILN_BUILD_DIR="${CMAKE_BINARY_DIR}"
  KILN_CMAKE="${CMAKE_COMMAND}"
  KILN_REAL_INSTALL_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/real_install.sh"
  KILN_TEST_CACHE_DIR="${KILN_TEST_CACHE_DIR}"
  KILN_FPC_LIBDIR="${KILN_FPC_LIBDIR}"
  KILN_FPC_DRIVER="/usr/bin/fpc"
  KILN_FPC_SOURCE_VERSION="3.2.2+dfsg-20")
