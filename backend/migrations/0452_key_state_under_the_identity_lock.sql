-- Whether the account's key is active is decided under the account's "identity:" lock, by
-- the revocations as by the claims and resets: a revocation of the last device waits for a
-- claim under way (and then sees the claiming device), and a claim waits for a revocation
-- under way (and then sees the key it left inactive, and makes it active again). Before,
-- a device registering while the last one was removed could hold the account's only key
-- while it stayed inactive. The lock is taken before the device row is, in the same order
-- as the claim takes them.

create or replace function public.revoke_account_device(p_device_id text)
returns void
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
    v_caller uuid := public.require_caller('revoke_account_device');
begin
    perform pg_advisory_xact_lock(hashtext('identity:' || v_caller::text));
    update public.account_devices
       set revoked_at = coalesce(revoked_at, now())
     where device_id = p_device_id and user_id = v_caller;
    if not found then
        raise exception 'revoke_account_device: velm_code=unknown_device' using errcode = 'P0001';
    end if;
end;
$$;

create or replace function public.claim_identity_key(p_key_id uuid, p_device_id text)
returns void
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
    v_caller uuid := public.require_caller('claim_identity_key');
begin
    -- Serialise with a concurrent reset or revocation of the same account; what follows
    -- sees what they committed.
    perform pg_advisory_xact_lock(hashtext('identity:' || v_caller::text));
    if not exists (select 1 from public.account_devices d
                   where d.device_id = p_device_id and d.user_id = v_caller and d.revoked_at is null) then
        raise exception 'claim_identity_key: velm_code=unknown_device' using errcode = 'P0001';
    end if;
    if not exists (select 1 from public.user_public_keys k where k.key_id = p_key_id and k.user_id = v_caller) then
        raise exception 'claim_identity_key: velm_code=unknown_key' using errcode = 'P0001';
    end if;
    if not exists (select 1 from public.user_public_keys k where k.user_id = v_caller and k.is_active) then
        update public.user_public_keys set is_active = true where key_id = p_key_id;
    end if;
    update public.account_devices set identity_key_id = p_key_id
     where device_id = p_device_id and user_id = v_caller;
end;
$$;

create or replace function public.account_devices_end_revoked()
returns trigger
language plpgsql
security definer
set search_path = public, pg_temp
as $$
begin
    if new.session_id is not null then
        update auth.refresh_tokens set revoked = true, updated_at = now()
         where session_id = new.session_id and not revoked;
        delete from auth.sessions where id = new.session_id and user_id = new.user_id;
        -- Heard at commit by whoever listens (the local server closes the session's channels).
        perform pg_notify('devbackend_session_ended', new.session_id::text);
    end if;
    perform pg_advisory_xact_lock(hashtext('identity:' || new.user_id::text));
    if not exists (select 1 from public.account_devices d
                   where d.user_id = new.user_id and d.revoked_at is null) then
        update public.user_public_keys set is_active = false where user_id = new.user_id and is_active;
    end if;
    return null;
end;
$$;

revoke all on function public.revoke_account_device(text) from public, anon;
grant execute on function public.revoke_account_device(text) to authenticated;
revoke all on function public.claim_identity_key(uuid, text) from public, anon;
grant execute on function public.claim_identity_key(uuid, text) to authenticated;
revoke all on function public.account_devices_end_revoked() from public, anon, authenticated;
