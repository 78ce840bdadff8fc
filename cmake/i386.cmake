# 32-bit x86 (the ABI of the Android x86 library) on a 64-bit Debian host,
# against Debian's i386 packages installed beside the 64-bit ones:
#   cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake
# The jar is still built by the host's javac (class files have no ABI), and
# the host JDK's jni.h serves both ABIs (jlong is long long where long has
# 32 bits). Sanitizers and fuzz targets stay with the 64-bit build.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)

# Only the i386 .pc files: the host's would hand the 64-bit libraries over.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# libczmq-dev:i386 cannot be installed beside the 64-bit one, so there is
# no i386 libczmq.pc: the i386 runtime goes with the headers of the 64-bit
# package, which are the same for both.
set(TORVO_CZMQ_LIBRARY /usr/lib/i386-linux-gnu/libczmq.so.4 CACHE FILEPATH "")

# A 64-bit JVM cannot load the 32-bit library: the node tests run the i386 one.
set(TORVO_JVM /usr/lib/jvm/java-17-openjdk-i386/bin/java CACHE FILEPATH "")
