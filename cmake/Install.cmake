# Installation rules and the CMake and pkg-config packages of the library.
