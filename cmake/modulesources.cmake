# What the module is built from, for the project and for the benchmark project beside it:
#   JDBCAUTH_MODULE_SOURCES  the module's own sources, relative to the source tree's root
#   JNI_INCLUDE_DIR          the JDK's include folder (JAVA_HOME's, else the one /usr/bin/javac
#                            belongs to), unless the caller set it
#   PLATFORM_INCLUDE_DIRS    the platform headers and jni.h with its machine-dependent half:
#                            from the JDK on Linux, from platform/win32 for Windows targets
# JDBCAUTH_SOURCE_ROOT names the source tree's root.
set(JDBCAUTH_MODULE_SOURCES
  src/jdbcauth.cpp
  src/dllmain.cpp
  src/javaexceptions.cpp
  src/recordclaim.cpp
  src/contextrecord.cpp
  src/credentialacquisition.cpp
  src/tokenstep.cpp
  src/nativemethods.cpp
  src/liverecords.cpp)

if(NOT JNI_INCLUDE_DIR)
  if(DEFINED ENV{JAVA_HOME})
    set(JNI_INCLUDE_DIR "$ENV{JAVA_HOME}/include")
  else()
    get_filename_component(_javac "/usr/bin/javac" REALPATH)
    get_filename_component(_jdk "${_javac}" DIRECTORY)
    get_filename_component(_jdk "${_jdk}" DIRECTORY)
    set(JNI_INCLUDE_DIR "${_jdk}/include")
  endif()
endif()
if(NOT EXISTS "${JNI_INCLUDE_DIR}/jni.h")
  message(FATAL_ERROR "no jni.h in ${JNI_INCLUDE_DIR}: set JAVA_HOME or JNI_INCLUDE_DIR to a JDK's")
endif()

if(WIN32)
  set(PLATFORM_INCLUDE_DIRS ${JDBCAUTH_SOURCE_ROOT}/platform/win32/include
                            ${JDBCAUTH_SOURCE_ROOT}/platform/include ${JNI_INCLUDE_DIR})
else()
  set(PLATFORM_INCLUDE_DIRS ${JDBCAUTH_SOURCE_ROOT}/platform/linux/include
                            ${JDBCAUTH_SOURCE_ROOT}/platform/include ${JNI_INCLUDE_DIR}
                            ${JNI_INCLUDE_DIR}/linux)
endif()
