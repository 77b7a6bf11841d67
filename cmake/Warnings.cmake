# Applied to every target of ours; third-party headers come in as SYSTEM includes.
function(pelmard_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
                                             -Wnon-virtual-dtor -Wcast-align)
endfunction()
