package com.varkol.qelm.bench;

import com.varkol.qelm.QELMConfig;
import com.varkol.qelm.cache.QELMCacheConfig;
import com.varkol.qelm.cache.QELMCacheModule;
import com.varkol.qelm.cache.QELMCacheStats;
import com.varkol.qelm.config.QELMConfigManager;
import com.varkol.qelm.validation.QELMValidationModule;
import com.varkol.qelm.validation.QELMValidationResult;
import java.util.ArrayList;
import java.util.List;
import java.util.function.ToIntFunction;
import java.util.regex.Pattern;
import org.apache.commons.validator.routines.EmailValidator;

/**
 * One JVM: e-mail validation through the natives (nativeValidateEmail, isValid, free0) against Apache Commons
 * Validator and java.util.regex with the same pattern and length bound, and the cost of the JNI crossing itself.
 */
public final class EmailBench {
    private EmailBench() {
    }

    private static final Pattern EMAIL = Pattern.compile("^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}$");

    static List<String> addresses() {
        List<String> out = new ArrayList<>();
        String[] domains = {"example.com", "mail.example.org", "sub.domain.co.uk", "x.io", "bad_domain", "nodot"};
        for (int i = 0; i < 1000; i++) {
            String local = i % 7 == 0 ? "first.last+tag" + i : "user" + i;
            String a = local + "@" + domains[i % domains.length];
            if (i % 50 == 0) {
                a = "no-at-sign" + i;
            }
            out.add(a);
        }
        return out;
    }

    /** Nanoseconds per item of the best of {@code reps} passes over {@code items}. */
    static double time(List<String> items, int reps, ToIntFunction<String> f) {
        double best = Double.MAX_VALUE;
        int sink = 0;
        for (int r = 0; r < reps; r++) {
            long t0 = System.nanoTime();
            for (String s : items) {
                sink += f.applyAsInt(s);
            }
            best = Math.min(best, (System.nanoTime() - t0) / (double) items.size());
        }
        if (sink == 42) {
            System.out.print("");
        }
        return best;
    }

    static double timeCalls(int calls, int reps, Runnable f) {
        double best = Double.MAX_VALUE;
        for (int r = 0; r < reps; r++) {
            long t0 = System.nanoTime();
            for (int i = 0; i < calls; i++) {
                f.run();
            }
            best = Math.min(best, (System.nanoTime() - t0) / (double) calls);
        }
        return best;
    }

    public static void main(String[] args) {
        List<String> items = addresses();
        EmailValidator commons = EmailValidator.getInstance();
        ToIntFunction<String> qelm = s -> {
            long h = QELMValidationModule.nativeValidateEmail(s);
            boolean ok = QELMValidationResult.isValid(h);
            QELMValidationResult.free0(h);
            return ok ? 1 : 0;
        };
        ToIntFunction<String> viaCommons = s -> commons.isValid(s) ? 1 : 0;
        ToIntFunction<String> viaRegex = s -> s.length() <= 255 && EMAIL.matcher(s).matches() ? 1 : 0;

        int agree = 0;
        for (String s : items) {
            agree += qelm.applyAsInt(s) == viaRegex.applyAsInt(s) ? 1 : 0;
        }
        // Warm-up, then the measured passes.
        time(items, 200, qelm);
        time(items, 200, viaCommons);
        time(items, 200, viaRegex);
        double tQelm = time(items, 100, qelm);
        double tCommons = time(items, 100, viaCommons);
        double tRegex = time(items, 100, viaRegex);

        long config = QELMConfig.new0();
        long cacheConfig = QELMCacheConfig.new0();
        long module = QELMCacheModule.new0(cacheConfig);
        long stats = QELMCacheModule.getStats(module);
        Runnable floor = () -> QELMConfig.get(config, "key");
        Runnable handleCall = () -> QELMCacheStats.getHits(stats);
        Runnable bareCall = () -> QELMConfigManager.new0();
        timeCalls(1_000_000, 5, floor);
        timeCalls(1_000_000, 5, handleCall);
        timeCalls(1_000_000, 5, bareCall);
        double tFloor = timeCalls(1_000_000, 10, floor);
        double tHandle = timeCalls(1_000_000, 10, handleCall);
        double tBare = timeCalls(1_000_000, 10, bareCall);
        QELMCacheStats.free0(stats);
        QELMCacheModule.free0(module);
        QELMCacheConfig.free0(cacheConfig);
        QELMConfig.free0(config);

        System.out.printf("addresses: %d (qelm and java.util.regex agree on %d)%n", items.size(), agree);
        System.out.printf("qelm nativeValidateEmail+isValid+free0  %8.1f ns/address%n", tQelm);
        System.out.printf("commons-validator EmailValidator        %8.1f ns/address   qelm/commons = %.2f%n", tCommons,
                tQelm / tCommons);
        System.out.printf("java.util.regex (same pattern, <=255)   %8.1f ns/address   qelm/regex   = %.2f%n", tRegex,
                tQelm / tRegex);
        System.out.printf("JNI floor QELMConfig.get (empty map)    %8.1f ns/call      qelm/floor   = %.1f%n", tFloor,
                tQelm / tFloor);
        System.out.printf("QELMCacheStats.getHits (handle check)   %8.1f ns/call%n", tHandle);
        System.out.printf("QELMConfigManager.new0 (no handle)      %8.1f ns/call      handle check = %.1f ns%n", tBare,
                tHandle - tBare);
    }
}
