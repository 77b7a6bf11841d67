# Applied to every target of ours; third-party headers come in as SYSTEM includes.
#
# g++ 12's optimiser warns, from its flow analysis after inlining, about library code inlined
# into ours, and does so wrongly: Asio's coroutine frames, allocated and freed through its own
# recycling allocator, as mismatched new and delete; libstdc++'s vector copies and inserts and
# std::optional of a vector as reads or writes out of bounds, frees of non-heap objects and
# uninitialised reads. Those warnings are off for g++'s optimised builds (an unoptimised build
# raises none of them).
set(PELMARD_GNU_OPTIMISED_NO_WARN
    -Wno-mismatched-new-delete -Wno-array-bounds -Wno-stringop-overread -Wno-stringop-overflow
    -Wno-free-nonheap-object -Wno-maybe-uninitialized)
function(pelmard_warnings target)
    target_compile_options(
        ${target}
        PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
                "$<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:${PELMARD_GNU_OPTIMISED_NO_WARN}>")
endfunction()
