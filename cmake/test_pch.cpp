// Compiles the test header once for every test target (see tessel_use_test_pch).
