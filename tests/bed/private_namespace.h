// Entering a private mount namespace, as the test bed and the fuzzers do to
// give the tool's fixed paths a world of their own.
#ifndef DRAVELIN_PRIVATE_NAMESPACE_H
#define DRAVELIN_PRIVATE_NAMESPACE_H

// Unshares the mount namespace (without root, together with a user namespace
// that maps the caller to root) and makes / private, so that no mount made
// afterwards reaches the machine.  Returns null, or the step that failed
// with errno set.
const char* enterPrivateMountNamespace();

#endif
