# cmake -DLINKER=ld -DREADELF=readelf -DOBJCOPY=objcopy -DOUTPUT=out.o -DOBJECTS=a.o:b.o -P prelink.cmake
# Links the objects into one relocatable object and makes local every
# hidden symbol that is strongly defined there: the library's internals. Weak
# hidden definitions (inline functions, template copies) stay weak, so that
# the linker can still merge them with a program's copies.
string(REPLACE ":" ";" objects "${OBJECTS}")
execute_process(COMMAND ${LINKER} -r -o ${OUTPUT}.tmp ${objects} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${LINKER} -r failed")
endif()
execute_process(COMMAND ${READELF} -sW ${OUTPUT}.tmp OUTPUT_VARIABLE table RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READELF} failed")
endif()
# Lines "Num: Value Size Type GLOBAL HIDDEN Ndx Name" (undefined ones have Ndx UND).
string(REGEX MATCHALL "GLOBAL +HIDDEN +[0-9]+ +[^\n ]+" hidden "${table}")
set(names "")
foreach(entry IN LISTS hidden)
  string(REGEX REPLACE "^GLOBAL +HIDDEN +[0-9]+ +" "" name "${entry}")
  string(APPEND names "${name}\n")
endforeach()
file(WRITE ${OUTPUT}.local "${names}")
execute_process(COMMAND ${OBJCOPY} --localize-symbols=${OUTPUT}.local ${OUTPUT}.tmp ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJCOPY} failed")
endif()
file(REMOVE ${OUTPUT}.tmp)
