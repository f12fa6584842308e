/* SPDX-License-Identifier: MIT */
/* Hosted stack switch: sim_call_on_stack(entry, context1, context2, top) calls entry(context1, context2)
   on the stack ending at top and returns to the caller's stack if entry returns. */
        .text
        .globl  sim_call_on_stack
        .type   sim_call_on_stack, @function
sim_call_on_stack:
        push    %ebp
        mov     %esp, %ebp
        mov     8(%ebp), %eax
        mov     12(%ebp), %ecx
        mov     16(%ebp), %edx
        mov     20(%ebp), %esp
        and     $-16, %esp
        sub     $8, %esp
        push    %edx
        push    %ecx
        call    *%eax
        mov     %ebp, %esp
        pop     %ebp
        ret
        .size   sim_call_on_stack, .-sim_call_on_stack
        .section .note.GNU-stack,"",@progbits
