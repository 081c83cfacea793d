// The resource dictionary that applies to a page: its own /Resources, else
// the one it inherits through its /Parent chain.
#include "import/import.h"

namespace vellix {

constexpr int max_parent_steps = 32;

span page_resources_dict_deep(const doc* d, const obj_entry* e)
{
    for (int step = 0;; ++step) {
        span own = own_dict(d, e);
        if (!own.t)
            return span{};
        // a value that is no usable dictionary moves the lookup to the parent
        span v = key_value(own, "Resources");
        if (span_is_dict(v)) {
            span r = usable_dict(v.t, v.end, v.pos);
            if (r.t)
                return r;
        } else if (v.t && v.pos < v.end && is_digit_b(v.t[v.pos])) {
            span r = referenced_dict(d, span_int(v));
            if (r.t)
                return r;
        }
        if (step == max_parent_steps)
            return span{};
        int64_t pn = span_int(key_value(own, "Parent"));
        e = pn > 0 ? doc_find(d, pn) : nullptr;
        if (!e)
            return span{};
    }
}

}  // namespace vellix
