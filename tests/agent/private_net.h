// Puts the test process into a network namespace of its own with only a
// loopback interface, so that tests can listen and connect on 127.0.0.1
// without touching the machine's network. False when the kernel refuses.
#pragma once

bool EnterPrivateNetwork();
