// Keeps the device library non-empty while its sources are being written.
