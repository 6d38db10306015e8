#pragma once
// The fuzz targets' stand-in for the platform credential store (see credential_store_memory.cpp).

namespace kvst::fuzz {

// Forgets every item, so that each input starts with an empty store.
void clearCredentialStore();

}  // namespace kvst::fuzz
