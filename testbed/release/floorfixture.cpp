// A library linked the ordinary way on this machine, for the release checks to refuse: it needs
// libstdc++, dlopen from libc at GLIBC_2.34 (without libdl), explicit_bzero (GLIBC_2.25) and a
// krb5 function that MIT added after 1.15.
#include <dlfcn.h>
#include <krb5.h>
#include <string.h>
#include <string>

extern "C" int FloorFixture(const char *name, krb5_context context, krb5_creds *creds)
{
    std::string path = std::string("lib") + name + ".so";
    void *library = dlopen(path.c_str(), RTLD_NOW);
    char secret[16];
    memcpy(secret, name, sizeof secret);
    explicit_bzero(secret, sizeof secret);
    krb5_data *data = nullptr;
    krb5_marshal_credentials(context, creds, &data);
    return library != nullptr && data != nullptr;
}
