# The header and cookie collections subclass the engine's proxy handler,
# and the engine library is built without RTTI: a class deriving from it
# must be compiled the same way, or its type information would name a base
# that the library never emitted.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/host/jsresponse.cpp PROPERTIES COMPILE_OPTIONS -fno-rtti)
