// The update client arrives with its own work; the library exists so the layers link.
namespace merrowfen::tuf {}
