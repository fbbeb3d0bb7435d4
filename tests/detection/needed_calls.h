#pragma once
// The native calls the engine and the registry view make through clean stubs.
namespace detection {
inline const char* const kNeededCalls[] = {
    "NtQueryDirectoryFile", "NtQueryAttributesFile", "NtQueryInformationFile", "NtQueryVolumeInformationFile",
    "NtCreateFile", "NtOpenFile", "NtReadFile",
    "NtDeviceIoControlFile", "NtClose", "NtQuerySystemInformation", "NtOpenProcess", "NtOpenKeyEx",
    "NtEnumerateKey", "NtEnumerateValueKey", "NtQueryKey", "NtQueryValueKey"};
}  // namespace detection
