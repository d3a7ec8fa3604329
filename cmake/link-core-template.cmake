# tmpleval: parses and evaluates one template placeholder from the command
# line, for trying the expression language by hand and for the tests.
add_executable(tmpleval ${CMAKE_SOURCE_DIR}/tools/tmpleval.cpp)
target_link_libraries(tmpleval PRIVATE zorvo_classes_core)
