# host2ip against a real NIS server: tools/nis-sandbox starts rpcbind, ypserv
# and ypbind in private namespaces serving fixtures/nis-hosts, and nis_check
# runs inside.  Without root or namespaces the sandbox exits 77 and the test
# counts as skipped.

add_executable(nis_check ${CMAKE_CURRENT_LIST_DIR}/nis_check.cpp)
target_link_libraries(nis_check PRIVATE tarvic_base)

add_test(NAME nis_integration
  COMMAND ${PROJECT_SOURCE_DIR}/tools/nis-sandbox
          ${CMAKE_CURRENT_LIST_DIR}/fixtures/nis-hosts --
          $<TARGET_FILE:nis_check>
            # Only NIS knows these, under the full name and the alias.
            nisonly-host.example 10.77.1.2
            nisonly-host 10.77.1.2
            second-nis-host 10.77.1.3
            # The map's text is not a dotted quad: inet_addr's failure mark.
            nisv6-host.example 255.255.255.255
            # Neither the resolver nor NIS knows it.
            absent-host.example 0.0.0.0
            # The resolver answers before NIS, which maps it elsewhere.
            -r localhost 127.0.0.1)
set_tests_properties(nis_integration PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
