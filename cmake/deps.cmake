# Libraries that modules of src/ need beyond fmt and libsodium. Each later module adds its own here.
