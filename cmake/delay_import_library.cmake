# Writes a delay-load import library (OUTPUT) for the DLL of a toolchain import library
# (IMPORT_LIBRARY): the same DLL name, the same functions. A call through it loads the DLL at the
# first call, with LoadLibrary, through the runtime's delay-load helper (__delayLoadHelper2 in
# mingw-w64's libmingwex), instead of at program start.
# Usage: cmake -DNM=… -DDLLTOOL=… -DIMPORT_LIBRARY=… -DOUTPUT=… -P delay_import_library.cmake
execute_process(COMMAND ${DLLTOOL} --identify ${IMPORT_LIBRARY} OUTPUT_VARIABLE dll
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${NM} -g --defined-only ${IMPORT_LIBRARY} OUTPUT_VARIABLE symbols
                COMMAND_ERROR_IS_FATAL ANY)
# A function has a call stub (T NAME) beside its import address (I __imp_NAME); data has only
# the latter and cannot be delay-loaded, so it stays out.
string(REGEX MATCHALL "[0-9a-fA-F]+ T [^\n]+" stubs "${symbols}")
set(def "LIBRARY ${dll}\nEXPORTS\n")
set(count 0)
foreach(stub IN LISTS stubs)
  string(REGEX REPLACE "^[0-9a-fA-F]+ T " "" name "${stub}")
  string(APPEND def "${name}\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${IMPORT_LIBRARY} lists no functions of ${dll}")
endif()
file(WRITE ${OUTPUT}.def "${def}")
file(REMOVE ${OUTPUT})
execute_process(COMMAND ${DLLTOOL} --input-def ${OUTPUT}.def --dllname ${dll} --output-delaylib ${OUTPUT}
                COMMAND_ERROR_IS_FATAL ANY)
