// A network of this process's own: a new network namespace holding only the loopback
// interface, so that servers started by tests can use their fixed ports (389, 636) without
// clashing with another test's, and can reach nothing outside. Every child started afterwards
// (servers, ldapsearch, the program under test) shares it.
#pragma once

#include <string>

// Enters a new network namespace and brings its loopback up. Needs root. False with *why set
// (for a test to skip with) when this process may not make one. Calling it again enters a
// new one each time.
bool EnterPrivateNetwork(std::string* why);
