# The private network and loopback endpoints, without a test framework: the
# test programs and the measuring programs in bench/ both link it, and either
# may be built without the other.
include_guard(GLOBAL)

add_library(loopnet STATIC ${CMAKE_CURRENT_LIST_DIR}/loopnet.cpp)
target_include_directories(loopnet PUBLIC ${CMAKE_CURRENT_LIST_DIR})
