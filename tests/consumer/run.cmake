# cmake -DGMC_BUILD_DIR=... -DCONSUMER_SOURCE=... -DWORK_DIR=... -DSANITIZE=ON|OFF -DCXX=... -P run.cmake
# Installs the build into a scratch prefix, builds the consumer against it
# and runs each of its programs.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${GMC_BUILD_DIR} --prefix ${prefix})
foreach(installed bin/gmc bin/gmc-synth bin/gmc-score bin/gmc-batch include/gmc/gmc.h)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
file(GLOB_RECURSE ffmpeg_module ${prefix}/lib*/gmc/libgmc-ffmpeg.so)
if(NOT ffmpeg_module)
  message(FATAL_ERROR "not installed: the FFmpeg module lib*/gmc/libgmc-ffmpeg.so")
endif()
# The installed programs find the installed FFmpeg module by themselves.
unset(ENV{GMC_FFMPEG_MODULE})
run(${prefix}/bin/gmc-synth --size 64x48 --frames 3 --seed 2 ${WORK_DIR}/clip.mkv)
run(${prefix}/bin/gmc ${WORK_DIR}/clip.mkv ${WORK_DIR}/out.mkv --no-log)
if(NOT EXISTS ${WORK_DIR}/out.mkv)
  message(FATAL_ERROR "the installed gmc wrote no out.mkv")
endif()

# A sanitized library needs the sanitizers' runtime in the program too.
set(flags)
if(SANITIZE)
  set(flags "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined")
endif()
file(GLOB pc_dirs ${prefix}/lib*/pkgconfig ${prefix}/lib/*/pkgconfig)
string(REPLACE ";" ":" pc_path "${pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "${pc_path}")
run(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${WORK_DIR}/build -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release ${flags})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)

file(GLOB lib_dirs ${prefix}/lib ${prefix}/lib/*-linux-gnu)
string(REPLACE ";" ":" lib_path "${lib_dirs}")
set(ENV{LD_LIBRARY_PATH} "${lib_path}")
foreach(program consumer_shared consumer_static consumer_pkgconfig)
  run(${WORK_DIR}/build/${program})
  message(STATUS "${program}: ${last_output}")
endforeach()
# The installed Python module imports from its folder below the prefix.
file(GLOB_RECURSE module ${prefix}/lib/gmc*.so)
if(module)
  get_filename_component(module_dir "${module}" DIRECTORY)
  set(ENV{PYTHONPATH} "${module_dir}")
  # Lines, not ';': a ';' would split the program into list elements.
  run(/usr/bin/python3 -c "import gmc, numpy\nprint(gmc.__version__, gmc.__file__)")
  message(STATUS "python: ${last_output}")
  if(NOT last_output MATCHES "^[0-9]")
    message(FATAL_ERROR "the installed Python module printed no version")
  endif()
  run(/usr/bin/python3 -c
      "import gmc\nv = gmc.estimate_video('${WORK_DIR}/clip.mkv')\nprint(v.info['kind'], len(list(v)))")
  if(NOT last_output MATCHES "^video 2")
    message(FATAL_ERROR "the installed Python module did not read the container: ${last_output}")
  endif()
endif()
# The shared programs take libgmc.so from the prefix.
run(ldd ${WORK_DIR}/build/consumer_shared)
if(NOT last_output MATCHES "libgmc\\.so\\.0 => ${prefix}")
  message(FATAL_ERROR "consumer_shared does not use the installed libgmc.so:\n${last_output}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
