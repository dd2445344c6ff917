#include "node/peer.h"

#include "net/socket.h"

Peer::Peer(int socket_fd, std::string ip_text, std::string dialled_address)
    : socket(socket_fd), ip(std::move(ip_text)), dialled(std::move(dialled_address)) {}

Peer::~Peer() { close_socket(socket); }
