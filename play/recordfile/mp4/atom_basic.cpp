/*
 * Builds, sizes, writes and frees a tree of MP4 boxes, and loads payload bytes for boxes that
 * parse them. Saving takes three passes in order: write() sets the bytes and lengths,
 * update_size() adds the lengths up, and write_to_file() puts out each parent before its children.
 * A parent owns its children and deletes them.
 */
#include "mp4/atom_basic.h"

#include <cstring>

#include "toolkit/vq_byte_order.h"

atom_basic::atom_basic(mp4file& file, const char* type) : m_file(file)
{
    set_type(type);
}

atom_basic::~atom_basic()
{
    delete_child_atom();
}

void atom_basic::set_type(const char* type)
{
    std::memset(m_type, 0, sizeof m_type);
    if (type && *type)
        std::strncpy(m_type, type, 4);
}

void atom_basic::write()
{
    // A box with an empty type stays at length 0, so it emits no header and only groups its
    // children.
    if (m_type[0])
        m_length = 8;
    for (atom_basic* c : m_children)
        c->write();
}

int atom_basic::read(long long, atom_trak*)
{
    return 0;
}

atom_basic* atom_basic::find_child_atom(const char* type)
{
    for (atom_basic* c : m_children) {
        if (c->is_type(type))
            return c;
        if (atom_basic* found = c->find_child_atom(type))
            return found;
    }
    return nullptr;
}

void atom_basic::find_all_child_atom(const char* type, std::vector<atom_basic*>& found)
{
    for (atom_basic* c : m_children) {
        if (c->is_type(type))
            found.push_back(c);
        c->find_all_child_atom(type, found);
    }
}

void atom_basic::delete_child_atom()
{
    for (atom_basic* c : m_children)
        delete c;
    m_children.clear();
}

void atom_basic::add_child(atom_basic* child)
{
    child->m_parent = this;
    m_children.push_back(child);
}

uint32_t atom_basic::update_size()
{
    uint32_t size = m_length;
    for (atom_basic* c : m_children)
        size += c->update_size();
    m_size = size;
    // A box without a buffer gets its size field in write_to_file() instead. A container of 8 with
    // children of 16 and 20 totals 44.
    if (m_data && m_length >= 4)
        vq::StoreBe32(m_data, size);
    return size;
}

void atom_basic::write_to_file()
{
    if (m_written)
        return;
    // A box of length 0 is not marked, so a later call still reaches children added since.
    if (m_length)
        m_written = true;
    m_position = m_file.ftell();
    if (m_data) {
        m_file.write(reinterpret_cast<const char*>(m_data), int(m_length));
    } else if (m_length) {
        uint8_t header[8];
        vq::StoreBe32(header, m_size);
        std::memcpy(header + 4, m_type, 4);
        m_file.write(reinterpret_cast<const char*>(header), 8);
    }
    for (atom_basic* c : m_children)
        c->write_to_file();
}

bool atom_basic::load_payload(long long size, std::vector<uint8_t>& out)
{
    if (size < 0 || size > kMaxBoxPayload)
        return false;
    // The limit is checked before this allocation, so a damaged size cannot claim more than
    // kMaxBoxPayload.
    out.resize(size_t(size));
    return read_more(out.data(), size);
}

bool atom_basic::read_more(uint8_t* out, long long size)
{
    if (size < 0 || size > kMaxBoxPayload)
        return false;
    return size == 0 || m_file.read(reinterpret_cast<char*>(out), int(size)) == 1;
}
