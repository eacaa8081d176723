package com.varkol.qelm.test;

import com.varkol.qelm.QELMAppBuilder;
import com.varkol.qelm.QELMError;
import java.util.ArrayList;
import java.util.List;

/**
 * Run in a JVM of a small heap: natives called with the heap filled to a margin after margin, each call returning
 * its result or throwing OutOfMemoryError or QELMError. Prints what else was thrown, then "done".
 */
public final class MemoryPressureMain {
    private MemoryPressureMain() {
    }

    private static List<byte[]> hold = new ArrayList<>();

    /** Fills the heap, then lets go of `kib` KiB of it. */
    private static void fillBut(int kib) {
        hold.clear();
        System.gc();
        try {
            while (true) {
                hold.add(new byte[16 * 1024]);
            }
        } catch (OutOfMemoryError full) {
            for (int i = 0; i < kib / 16 && !hold.isEmpty(); ++i) {
                hold.remove(hold.size() - 1);
            }
        }
    }

    public static void main(String[] args) {
        String big = "x".repeat(2 << 20);
        String broken = args[0];
        int echoed = 0;
        int echoOutOfMemory = 0;
        for (int kib = 0; kib <= 8192; kib += 256) {
            for (int call = 0; call < 2; ++call) {
                fillBut(kib);
                try {
                    if (call == 0) {
                        if (Echo.echo(big).length() != big.length()) {
                            System.out.println("a shorter string at " + kib + " KiB");
                        }
                        ++echoed;
                    } else {
                        QELMAppBuilder.build(QELMAppBuilder.withConfig(QELMAppBuilder.new0(), broken));
                        System.out.println("a broken configuration built at " + kib + " KiB");
                    }
                } catch (OutOfMemoryError expected) {
                    echoOutOfMemory += call == 0 ? 1 : 0;
                } catch (QELMError expected) {
                    // the build's refusal, or a native failure said as one
                } catch (Throwable other) {
                    hold.clear();
                    System.out.println(other.getClass().getName() + " at " + kib + " KiB: " + other.getMessage());
                }
            }
        }
        hold.clear();
        // Both outcomes of the echo were met: the sweep crossed the call's need.
        System.out.println("done " + (echoed > 0) + " " + (echoOutOfMemory > 0));
    }
}
