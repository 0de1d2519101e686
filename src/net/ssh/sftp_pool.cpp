#include "net/ssh/sftp_pool.h"

#include "platform/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace morvak::ssh {

namespace {

void add_field(std::string& key, const std::string& field) {
    // Lengths first, so that no two logins run together into one key.
    key += std::to_string(field.size());
    key += ':';
    key += field;
    key += ';';
}

const std::string& process_secret() {
    // Never freed: an upload thread may still ask at exit.
    static const std::string* secret = [] {
        const auto bytes = crypto::random_bytes(32);
        return new std::string(bytes.begin(), bytes.end());
    }();
    return *secret;
}

std::string password_mac(const std::string& password) {
    const std::string& secret = process_secret();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(password.data()), password.size(), out,
              &length)) {
        // Without a MAC no pooled connection can be told apart by its password; a key that
        // matches nothing keeps this one to itself.
        return "unpooled:" + crypto::uuid4_hex();
    }
    return crypto::to_hex(out, length);
}

} // namespace

SftpConnection::~SftpConnection() {
    // The writer and the channel use the connection, so they go before it.
    writer.reset();
    stream.reset();
    channel.reset();
    session.reset();
}

bool SftpConnection::looks_open() {
    ssh_session s = session->get();
    ssh_channel c = channel->get();
    if (!ssh_is_connected(s) || ssh_channel_is_closed(c) || ssh_channel_is_eof(c)) {
        return false;
    }
    // Takes in what has arrived meanwhile: a server's close shows only once it is read. Any data
    // is a reply nobody waits for, and the protocol's state would be unknown.
    if (ssh_channel_poll_timeout(c, 0, 0) != 0) {
        return false;
    }
    return ssh_is_connected(s) && !ssh_channel_is_closed(c) && !ssh_channel_is_eof(c);
}

void SftpConnection::set_waiting(const Waiting& waiting) {
    session->set_waiting(waiting);
    writer->set_waiting(waiting);
}

std::string login_key(const LoginId& login) {
    std::string key;
    add_field(key, login.host);
    add_field(key, std::to_string(login.port));
    add_field(key, login.user);
    add_field(key, login.key_file);
    add_field(key, login.ssh_dir.string());
    add_field(key, std::to_string(login.connect_timeout.count()));
    add_field(key, std::to_string(login.stall_timeout.count()));
    add_field(key, login.password.empty() ? std::string() : password_mac(login.password));
    return key;
}

SftpPool& sftp_pool() {
    // Never destroyed: its thread closes idle connections for as long as the process runs.
    static SftpPool* pool = new SftpPool(SftpPool::Options{});
    return *pool;
}

SftpLease::~SftpLease() {
    if (!connection_) {
        return;
    }
    if (kept_) {
        connection_->set_waiting({});
        sftp_pool().give_back(key_, std::move(connection_));
    }
}

} // namespace morvak::ssh
