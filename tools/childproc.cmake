# Starting a program as a child: the test programs, the measuring programs in
# bench/ and the soak run all link it, and any of them may be built without
# the others.
include_guard(GLOBAL)

add_library(childproc STATIC ${CMAKE_CURRENT_LIST_DIR}/childproc.cpp)
target_include_directories(childproc PUBLIC ${CMAKE_CURRENT_LIST_DIR})
