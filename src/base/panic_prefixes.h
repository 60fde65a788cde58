// The prefixes of the error text a blocking job that ended by throwing leaves its awaiting task.
#pragma once

namespace deskforge {

namespace Panic {
inline constexpr const char* Extract = "Extract task panicked: ";
inline constexpr const char* InstallCommand = "Install command task panicked: ";
inline constexpr const char* Config = "Config task panicked: ";
inline constexpr const char* ConfigureYqt = "Configure YQT panicked: ";
inline constexpr const char* CopyFiles = "Copy files task panicked: ";
inline constexpr const char* Install = "Install task panicked: ";
inline constexpr const char* NetworkOptimization = "Network optimization panicked: ";
inline constexpr const char* Task = "Task panicked: ";
}  // namespace Panic

}  // namespace deskforge
