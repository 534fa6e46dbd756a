// The same from C++, found through the CMake package.
#include <LicenseFetcher.h>
#include <WidevineClient.h>

#include <cstdio>

int main() {
    widevine::Result<widevine::WidevineClient> client =
        widevine::WidevineClient::connect("/nonexistent/widevine_socket");
    std::printf("connect: %s\n", client.message().c_str());
    // Connecting to a missing socket path must fail with exactly kNotConnected, not with any other
    // error.
    const bool refused = client.error() == widevine::ClientError::kNotConnected;
    // Sixteen 0x01 bytes as key id must give 18 bytes of PSSH data, the same size the C program
    // checks.
    const bool pssh = widevine::widevinePsshData(std::vector<uint8_t>(16, 1)).size() == 18;
    std::puts(refused && pssh ? "ok" : "failed");
    return refused && pssh ? 0 : 1;
}
