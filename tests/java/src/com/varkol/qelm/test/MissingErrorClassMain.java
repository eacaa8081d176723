package com.varkol.qelm.test;

import com.varkol.qelm.QELMAppBuilder;

/** Run in a JVM whose class path lacks QELMError: prints what a failing build throws. */
public final class MissingErrorClassMain {
    private MissingErrorClassMain() {
    }

    public static void main(String[] args) {
        try {
            QELMAppBuilder.build(QELMAppBuilder.withConfig(QELMAppBuilder.new0(), args[0]));
            System.out.println("no exception");
        } catch (Throwable t) {
            System.out.println(t.getClass().getName() + ": " + t.getMessage());
        }
    }
}
