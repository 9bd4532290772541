// Asio and Beast, compiled once. The web server's files include these libraries in their
// separate-compilation mode (see CMakeLists.txt), which leaves out the bodies of the
// libraries' ordinary functions; this unit supplies them, so adding files that use Asio or
// Beast (the live channel, TLS) costs only their own code, not the libraries' again.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
