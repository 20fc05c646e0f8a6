# Which test methods the CTest entries are made of (python_test_methods.cmake),
# on the scripts of tests/fixtures/test_methods/:
#   cmake -DSCRIPT=test_runner.py|test_nested.py -P tests/cmake/python_test_methods_test.cmake
# prints "<class>: <methods>" for each class, or fails as the configure would.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/python_test_methods.cmake)
vtr_python_test_methods(${CMAKE_CURRENT_LIST_DIR}/../fixtures/test_methods/${SCRIPT} script)
foreach(class IN LISTS script_classes)
  list(JOIN script_${class} " " methods)
  message(STATUS "${class}: ${methods}")
endforeach()
