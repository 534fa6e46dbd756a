// A library the fixture CDM needs, kept out of every search path by the
// tests that want "not found".
extern "C" __attribute__((visibility("default"))) int checkCdmFixtureDependency() {
    return 1;
}
